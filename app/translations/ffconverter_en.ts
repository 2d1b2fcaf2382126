<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>AppArt</name>
    <message>
        <source>红环媒体转换器</source>
        <translation>Red Ring Media Converter</translation>
    </message>
</context>
<context>
    <name>TBatchControl</name>
    <message>
        <source>正在转换…</source>
        <translation>Converting…</translation>
    </message>
    <message>
        <source>无法转换 %1：

%2</source>
        <translation>Cannot convert %1:

%2</translation>
    </message>
    <message>
        <source>转换结束：完成 %1，完成（有错误）%2，失败 %3，已停止 %4</source>
        <translation>Batch ended: %1 done, %2 done with errors, %3 failed, %4 stopped</translation>
    </message>
    <message>
        <source>正在转换：已结束 %1/%2</source>
        <translation>Converting: %1/%2 ended</translation>
    </message>
    <message>
        <source>转换失败：%1

%2</source>
        <translation>Conversion failed: %1

%2</translation>
    </message>
    <message>
        <source>文件“%1”已存在，而“覆盖已存在文件”没有勾选</source>
        <translation>File &apos;%1&apos; already exists and overwriting is off</translation>
    </message>
    <message>
        <source>未知</source>
        <translation>N/A</translation>
    </message>
    <message>
        <source>转换没有完成</source>
        <translation>The conversion did not finish</translation>
    </message>
    <message>
        <source>已暂停：已结束 %1/%2</source>
        <translation>Paused: %1/%2 ended</translation>
    </message>
</context>
<context>
    <name>TTaskListModel</name>
    <message>
        <source>转换中</source>
        <translation>Converting</translation>
    </message>
    <message>
        <source>完成</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>完成（有错误）</source>
        <translation>Done (with errors)</translation>
    </message>
    <message>
        <source>失败</source>
        <translation>Failed</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>Stopped</translation>
    </message>
    <message>
        <source>源路径</source>
        <translation>Source</translation>
    </message>
    <message>
        <source>总时长</source>
        <translation>Duration</translation>
    </message>
    <message>
        <source>大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>输出路径</source>
        <translation>Output</translation>
    </message>
    <message>
        <source>进度</source>
        <translation>Progress</translation>
    </message>
    <message>
        <source>当前时间戳</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>输出大小</source>
        <translation>Written</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>无损剪切</source>
        <translation>Cut without re-encoding</translation>
    </message>
    <message>
        <source>未知</source>
        <translation>N/A</translation>
    </message>
    <message>
        <source>已暂停</source>
        <translation>Paused</translation>
    </message>
</context>
<context>
    <name>TWatchedFolders</name>
    <message>
        <source>“%1”不是文件夹</source>
        <translation>“%1” is not a folder</translation>
    </message>
    <message>
        <source>监视的文件夹的输出要放在别的文件夹里：放在源文件旁边，输出会被当作新文件再转换。请在设置中选择输出文件夹。</source>
        <translation>A watched folder&apos;s outputs must go to another folder: beside their sources they would be taken up as new files and converted again. Choose an output folder in the settings.</translation>
    </message>
    <message>
        <source>输出文件夹“%1”在监视的文件夹“%2”之内：输出会被当作新文件再转换。</source>
        <translation>The output folder “%1” is inside the watched folder “%2”: the outputs would be taken up as new files and converted again.</translation>
    </message>
    <message>
        <source>已经在用同样的格式和输出文件夹监视“%1”</source>
        <translation>“%1” is already watched with the same format and output folder</translation>
    </message>
    <message>
        <source>文件夹“%1”不存在</source>
        <translation>The folder “%1” does not exist</translation>
    </message>
    <message>
        <source>文件夹“%1”已被删除或移走</source>
        <translation>The folder “%1” was removed or moved away</translation>
    </message>
</context>
<context>
    <name>TfrmConverter</name>
    <message>
        <source>正在查找文件…</source>
        <translation>Looking for files…</translation>
    </message>
    <message>
        <source>正在查找文件… 已找到 %1 个</source>
        <translation>Looking for files… %1 found</translation>
    </message>
    <message>
        <source>正在添加 %1/%2</source>
        <translation>Adding %1/%2</translation>
    </message>
    <message>
        <source>支持视频，音频，图像格式转码</source>
        <translation>Converts video, audio and pictures</translation>
    </message>
    <message>
        <source>添加</source>
        <translation>Add</translation>
    </message>
    <message>
        <source>移除</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>清空</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>开始</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>恢复</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>线程模式</source>
        <translation>Threads</translation>
    </message>
    <message>
        <source>同时线程数</source>
        <translation>At once</translation>
    </message>
    <message>
        <source>预览</source>
        <translation>Preview</translation>
    </message>
    <message>
        <source>批量转换，一键完成</source>
        <translation>Batch conversion in one click</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>播放输出</source>
        <translation>Play output</translation>
    </message>
    <message>
        <source>打开目录</source>
        <translation>Open folder</translation>
    </message>
    <message>
        <source>复制命令行</source>
        <translation>Copy command line</translation>
    </message>
    <message>
        <source>找不到输出文件：
%1</source>
        <translation>The output file is not there:
%1</translation>
    </message>
    <message>
        <source>系统无法打开这个文件（没有能播放它的程序？）：
%1</source>
        <translation>The system cannot open this file (no program to play it?):
%1</translation>
    </message>
    <message>
        <source>找不到输出目录：
%1</source>
        <translation>The output folder is not there:
%1</translation>
    </message>
    <message>
        <source>系统无法打开这个目录（没有文件管理器？）：
%1</source>
        <translation>The system cannot open this folder (no file manager?):
%1</translation>
    </message>
    <message>
        <source>无法添加 %1：

%2</source>
        <translation>Cannot add %1:

%2</translation>
    </message>
    <message>
        <source>视频/音频/图片文件 (%1);;视频文件 (%2);;音频文件 (%3);;图片文件 (%4);;所有文件 (*)</source>
        <translation>Video/Audio/Picture Files (%1);;Video Files (%2);;Audio Files (%3);;Picture Files (%4);;All Files (*)</translation>
    </message>
    <message numerus="yes">
        <source>添加已取消；列表中共 %n 个文件</source>
        <translation>
            <numerusform>Adding cancelled; %n file in the list</numerusform>
            <numerusform>Adding cancelled; %n files in the list</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>列表中共 %n 个文件</source>
        <translation>
            <numerusform>%n file in the list</numerusform>
            <numerusform>%n files in the list</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>有 %n 个文件没有添加到列表：

%1

原因见日志。</source>
        <translation>
            <numerusform>%n file was not added to the list:

%1

The log says why.</numerusform>
            <numerusform>%n files were not added to the list:

%1

The log says why.</numerusform>
        </translation>
    </message>
    <message>
        <source>%1：是列表中另一行的输出</source>
        <translation>%1: is the output of another row of the list</translation>
    </message>
    <message>
        <source>%1：已是列表中另一行的文件，或是源文件</source>
        <translation>%1: is already a file of another row of the list, or the source</translation>
    </message>
    <message numerus="yes">
        <source>上次的列表中有 %n 个文件没有转换完成。要恢复它们吗？</source>
        <translation>
            <numerusform>%n file of the last list was not converted to the end. Restore it?</numerusform>
            <numerusform>%n files of the last list were not converted to the end. Restore them?</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>***已恢复上次未完成的 %n 个文件。</source>
        <translation>
            <numerusform>***Restored %n unfinished file of the last list.</numerusform>
            <numerusform>***Restored %n unfinished files of the last list.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>有 %n 个文件转换失败：

%1

原因见列表的“状态”一栏。</source>
        <translation>
            <numerusform>%n file could not be converted:

%1

The “Status” column of the list says why.</numerusform>
            <numerusform>%n files could not be converted:

%1

The “Status” column of the list says why.</numerusform>
        </translation>
    </message>
    <message>
        <source>选择要监视的文件夹</source>
        <translation>Choose a folder to watch</translation>
    </message>
    <message>
        <source>监视文件夹…</source>
        <translation>Watch folders…</translation>
    </message>
    <message numerus="yes">
        <source>正在监视 %n 个文件夹…</source>
        <translation>
            <numerusform>Watching %n folder…</numerusform>
            <numerusform>Watching %n folders…</numerusform>
        </translation>
    </message>
    <message>
        <source>“%1”中还没有可以转换的文件。请选择一个与将要放入的文件同类的文件，用它来选择设置。</source>
        <translation>“%1” holds no file to convert yet. Choose a file like the ones that will be put there, to choose the settings with.</translation>
    </message>
    <message>
        <source>无法打开 %1：

%2</source>
        <translation>Cannot open %1:

%2</translation>
    </message>
    <message>
        <source>无法监视 %1：

%2</source>
        <translation>Cannot watch %1:

%2</translation>
    </message>
</context>
<context>
    <name>TfrmOption</name>
    <message>
        <source>输出设置</source>
        <translation>Output settings</translation>
    </message>
    <message>
        <source>源信息</source>
        <translation>Source information</translation>
    </message>
    <message>
        <source>截取部分片段 (以秒为单位设置)</source>
        <translation>Clip (set in seconds)</translation>
    </message>
    <message>
        <source>下一帧</source>
        <translation>Next frame</translation>
    </message>
    <message>
        <source>设置截取开始时间</source>
        <translation>Set clip start</translation>
    </message>
    <message>
        <source>设置截取结束时间</source>
        <translation>Set clip end</translation>
    </message>
    <message>
        <source>开启截取片段</source>
        <translation>Use the clip</translation>
    </message>
    <message>
        <source>秒</source>
        <translation>s</translation>
    </message>
    <message>
        <source>输出格式</source>
        <translation>Output format</translation>
    </message>
    <message>
        <source>制式(VCD/SVCD/DVD)</source>
        <translation>Norm (VCD/SVCD/DVD)</translation>
    </message>
    <message>
        <source>声道设置</source>
        <translation>Channels</translation>
    </message>
    <message>
        <source>声音采样 (Hz)</source>
        <translation>Sample rate (Hz)</translation>
    </message>
    <message>
        <source>高宽比例</source>
        <translation>Aspect ratio</translation>
    </message>
    <message>
        <source>音频编码</source>
        <translation>Audio codec</translation>
    </message>
    <message>
        <source>视频编码</source>
        <translation>Video codec</translation>
    </message>
    <message>
        <source>调整音量</source>
        <translation>Volume</translation>
    </message>
    <message>
        <source>输出比特率设置 (Kbps)</source>
        <translation>Output bit rates (kbit/s)</translation>
    </message>
    <message>
        <source>视频比特率</source>
        <translation>Video bit rate</translation>
    </message>
    <message>
        <source>音频比特率</source>
        <translation>Audio bit rate</translation>
    </message>
    <message>
        <source>上</source>
        <translation>Top</translation>
    </message>
    <message>
        <source>下</source>
        <translation>Bottom</translation>
    </message>
    <message>
        <source>左</source>
        <translation>Left</translation>
    </message>
    <message>
        <source>右</source>
        <translation>Right</translation>
    </message>
    <message>
        <source>裁剪</source>
        <translation>Crop</translation>
    </message>
    <message>
        <source>填充</source>
        <translation>Pad</translation>
    </message>
    <message>
        <source>垂直翻转</source>
        <translation>Flip vertically</translation>
    </message>
    <message>
        <source>水平翻转</source>
        <translation>Mirror horizontally</translation>
    </message>
    <message>
        <source>颜色翻转</source>
        <translation>Negate colours</translation>
    </message>
    <message>
        <source>去隔行扫描</source>
        <translation>Deinterlace</translation>
    </message>
    <message>
        <source>旋转</source>
        <translation>Rotate</translation>
    </message>
    <message>
        <source>重置</source>
        <translation>Reset</translation>
    </message>
    <message>
        <source>亮度调整</source>
        <translation>Brightness</translation>
    </message>
    <message>
        <source>饱和度调整</source>
        <translation>Saturation</translation>
    </message>
    <message>
        <source>添加水印</source>
        <translation>Watermark</translation>
    </message>
    <message>
        <source>覆盖已存在文件</source>
        <translation>Overwrite existing files</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>画面尺寸</source>
        <translation>Picture size</translation>
    </message>
    <message>
        <source>输出目录</source>
        <translation>Output folder</translation>
    </message>
    <message>
        <source>自动</source>
        <translation>Auto</translation>
    </message>
    <message>
        <source>自动 - 原始尺寸</source>
        <translation>Auto - source size</translation>
    </message>
    <message>
        <source>无损剪切</source>
        <translation>Cut without re-encoding</translation>
    </message>
    <message>
        <source>保留源的视频和音频编码：片段内的完整画面组直接复制，只重新编码开始处到第一个关键帧之间的画面</source>
        <translation>Keeps the source&apos;s video and audio codecs: every complete group of pictures in the clip is copied; only the pictures from the start to the first key frame are encoded again</translation>
    </message>
    <message>
        <source>将从开始时间之前的关键帧开始剪切</source>
        <translation>The cut begins at the key frame before the start</translation>
    </message>
    <message>
        <source>这种编码或输出格式只能在关键帧处无损剪切</source>
        <translation>This codec or output format can be cut without re-encoding only at a key frame</translation>
    </message>
    <message>
        <source>&lt;源文件所在目录&gt;</source>
        <translation>&lt;same as input&gt;</translation>
    </message>
    <message>
        <source>点击查看当前画面的实际大小</source>
        <translation>Click to view the current picture in actual size</translation>
    </message>
    <message>
        <source>256 为原音量</source>
        <translation>256 = normal</translation>
    </message>
    <message>
        <source>色调调整</source>
        <translation>Hue</translation>
    </message>
    <message>
        <source>未设置</source>
        <translation>N/A</translation>
    </message>
    <message>
        <source>选择输出目录</source>
        <translation>Select Output Folder</translation>
    </message>
    <message>
        <source>输出目录不能在光盘上。</source>
        <translation>Output folder cannot be located on a CD-ROM.</translation>
    </message>
    <message>
        <source>源文件在光盘上，请选择输出目录。</source>
        <translation>Input folder is located on a CD-ROM, please select an output folder.</translation>
    </message>
    <message>
        <source>没有找到 %1 设备</source>
        <translation>No %1 device found</translation>
    </message>
    <message numerus="yes">
        <source>应用到其余 %n 个文件</source>
        <translation>
            <numerusform>Apply to the other file</numerusform>
            <numerusform>Apply to the other %n files</numerusform>
        </translation>
    </message>
    <message>
        <source>单声道</source>
        <translation>Mono</translation>
    </message>
    <message>
        <source>立体声</source>
        <translation>Stereo</translation>
    </message>
</context>
<context>
    <name>TfrmWatchFolders</name>
    <message>
        <source>监视文件夹</source>
        <translation>Watch folders</translation>
    </message>
    <message>
        <source>放入监视的文件夹的文件，写完并且停止变化以后，按该文件夹的设置加入列表并自动开始转换。输出只在完整时才出现在它的名字下；已有输出的文件不再转换。</source>
        <translation>A file put into a watched folder is added to the list with the folder&apos;s settings once it has been written and stopped changing, and its conversion starts by itself. An output appears under its name only when it is complete; a file whose output is there already is not converted again.</translation>
    </message>
    <message>
        <source>文件夹</source>
        <translation>Folder</translation>
    </message>
    <message>
        <source>格式</source>
        <translation>Format</translation>
    </message>
    <message>
        <source>输出到</source>
        <translation>Output to</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>State</translation>
    </message>
    <message>
        <source>包括子文件夹</source>
        <translation>Include sub-folders</translation>
    </message>
    <message>
        <source>添加…</source>
        <translation>Add…</translation>
    </message>
    <message>
        <source>停止监视</source>
        <translation>Stop watching</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>（含子文件夹）</source>
        <translation> (with sub-folders)</translation>
    </message>
    <message>
        <source>已加入 %1，已有输出 %2，无法加入 %3</source>
        <translation>added %1, output there already %2, could not add %3</translation>
    </message>
    <message>
        <source>监视中；%1</source>
        <translation>Watching; %1</translation>
    </message>
    <message>
        <source>已结束：%1；%2</source>
        <translation>Ended: %1; %2</translation>
    </message>
</context>
</TS>
